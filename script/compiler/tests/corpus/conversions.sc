/* expect
run main -> 1005 acc int 1
global mixed float 3.5
global asint64 int64 3
global cmpcu int 0
global ltcu int 1
global ucmp int 1
global scmp int 0
global uwrap uint 4294967295
global mixed2 double 0.5
global narrowed int 44
*/
// C's conversions where the machine's own promotion differs: float meets
// int64 as float (the machine would go to int64), char meets unsigned char
// as int (the machine would compare as unsigned char), int meets unsigned
// int as unsigned.
float mixed;
int64 asint64;
int cmpcu, ltcu, ucmp, scmp;
unsigned int uwrap;
double mixed2;
int narrowed;

int main()
{
	float f = 2.5f;
	int64 k = 1;
	mixed = f + k;
	asint64 = (int64)f + k;
	char c = -1;
	unsigned char uc = 255;
	cmpcu = c == uc;
	ltcu = c < uc;
	unsigned int u = 1;
	int i = -1;
	ucmp = i > u;
	scmp = i > 1;
	uwrap = u - 2;
	mixed2 = 1 / 2 + 1.0 / 2;
	char small = 300;
	narrowed = small;
	return mixed == 3.5f;
}
